// Manual payment, its status polling and the gateway checkout, handed to the page.
import { onSignOut } from '../../state.js';
import { provideFeatures } from '../../ui/features.js';
import { closeCheckout, doClientCheckout, handleBuyTokens, handleSelectPlan, installCheckout } from './checkout.js';
import {
  closePaymentModal, confirmManualPayment, installPaymentModal, installReceiptDropZone, openPaymentModal,
  previewReceipt, switchPaymentMethod,
} from './payment-modal.js';
import { stopPaymentPolling } from './status-polling.js';

provideFeatures({
  openPaymentModal,
  closePaymentModal,
  switchPaymentMethod,
  previewReceipt,
  confirmManualPayment,
  installReceiptDropZone,
  handleSelectPlan,
  handleBuyTokens,
  closeCheckout,
  doClientCheckout,
});

installPaymentModal();
installCheckout();
// The polling belongs to the account that submitted the payment.
onSignOut(stopPaymentPolling);
